-- The knowledge table as the program reads and writes it. The program never
-- creates or alters it; the test server gets it from here.
CREATE TABLE IF NOT EXISTS knowledge (
    id          BIGINT       NOT NULL AUTO_INCREMENT,
    category    VARCHAR(100) NOT NULL,
    title       VARCHAR(500) NOT NULL,
    content     MEDIUMTEXT   NOT NULL,
    tags        TEXT         NULL,
    priority    INT          NOT NULL DEFAULT 2,
    status      VARCHAR(20)  NOT NULL DEFAULT 'active',
    related_ids TEXT         NULL,
    source      VARCHAR(255) NULL,
    created_at  DATETIME     NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at  DATETIME     NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (id),
    KEY idx_knowledge_category (category),
    FULLTEXT KEY ft_knowledge (title, content, tags)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;
