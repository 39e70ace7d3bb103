#pragma once

#include <memory>

namespace veltrane {

class BookRepository;

// The resumable CSV import into the open library.
class ImportService {
public:
    explicit ImportService(std::shared_ptr<BookRepository> repository) : m_repository(std::move(repository)) {}

    const std::shared_ptr<BookRepository> &repository() const { return m_repository; }

private:
    std::shared_ptr<BookRepository> m_repository;
};

} // namespace veltrane
